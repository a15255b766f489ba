#include <gio/gio.h>

#include <mutex>

#include <fmt/format.h>

#include "core/drive/linux/volume_control.hpp"

namespace tn::drive::linux_disks {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kBusyError = "org.freedesktop.UDisks2.Error.DeviceBusy";
constexpr const char* kNotMountedError = "org.freedesktop.UDisks2.Error.NotMounted";
// Powering a drive off can take a while (caches are written out first).
constexpr int kCallTimeoutMs = 120'000;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string remote_name() const {
    if (error == nullptr || !g_dbus_error_is_remote_error(error)) return {};
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
  }
};

class UdisksVolumeControl final : public VolumeControl {
 public:
  explicit UdisksVolumeControl(std::string address) : address_(std::move(address)) {}
  ~UdisksVolumeControl() override {
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  VolumeAnswer unmount(std::string_view device_name) override {
    std::string path = udisks_block_object_path(device_name);
    ErrorHolder failure;
    GVariant* reply = call(path.c_str(), "org.freedesktop.UDisks2.Filesystem", "Unmount",
                           g_variant_new("(a{sv})", nullptr), &failure.error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return VolumeAnswer::done;
    }
    std::string name = failure.remote_name();
    if (name == kNotMountedError) return VolumeAnswer::done;
    if (name == kBusyError) return VolumeAnswer::busy;
    return VolumeAnswer::refused;
  }

  VolumeAnswer power_off(std::string_view disk_name) override {
    std::string block = udisks_block_object_path(disk_name);
    std::string drive;
    {
      ErrorHolder failure;
      GVariant* reply = call(block.c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.freedesktop.UDisks2.Block", "Drive"), &failure.error);
      if (reply == nullptr) return VolumeAnswer::refused;
      GVariant* boxed = nullptr;
      g_variant_get(reply, "(v)", &boxed);
      if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)) {
        drive = g_variant_get_string(boxed, nullptr);
      }
      if (boxed != nullptr) g_variant_unref(boxed);
      g_variant_unref(reply);
    }
    if (drive.empty() || drive == "/") return VolumeAnswer::refused;
    ErrorHolder failure;
    GVariant* reply = call(drive.c_str(), "org.freedesktop.UDisks2.Drive", "PowerOff",
                           g_variant_new("(a{sv})", nullptr), &failure.error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return VolumeAnswer::done;
    }
    return failure.remote_name() == kBusyError ? VolumeAnswer::busy : VolumeAnswer::refused;
  }

 private:
  GDBusConnection* connection(GError** error) {
    std::lock_guard lock(mutex_);
    if (connection_ != nullptr) return connection_;
    if (address_.empty()) {
      connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    } else {
      connection_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, error);
    }
    return connection_;
  }

  // Takes ownership of a floating `parameters`.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters, GError** error) {
    GDBusConnection* bus = connection(error);
    if (bus == nullptr) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    return g_dbus_connection_call_sync(bus, kService, path, interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error);
  }

  std::string address_;
  // Made on first use and then shared; a GDBusConnection may be used from any thread.
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace

std::string udisks_block_object_path(std::string_view device_name) {
  std::string path = "/org/freedesktop/UDisks2/block_devices/";
  for (unsigned char c : device_name) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (safe) {
      path.push_back(static_cast<char>(c));
    } else {
      path += fmt::format("_{:02x}", c);
    }
  }
  return path;
}

std::shared_ptr<VolumeControl> make_udisks_volume_control(std::string bus_address) {
  return std::make_shared<UdisksVolumeControl>(std::move(bus_address));
}

}  // namespace tn::drive::linux_disks
