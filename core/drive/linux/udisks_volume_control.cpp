/*
 * Carries out VolumeControl over D-Bus against the udisks2 service, one synchronous call per step,
 * and turns the service's replies and remote error names into VolumeAnswer values. Every operation
 * first maps a kernel device name to udisks2's block object path with udisks_block_object_path,
 * then goes through call(), which opens the bus connection lazily on first use and keeps it for
 * the object's lifetime. mount() reads the Block properties before asking to mount, and falls back
 * to reading MountPoints when the service says the volume is already mounted. power_off() first
 * resolves the block object's Drive property and then calls PowerOff on that drive object.
 */
#include <gio/gio.h>

#include <mutex>

#include <fmt/format.h>

#include "core/drive/linux/volume_control.hpp"

namespace tn::drive::linux_disks {
namespace {

// The well-known bus name every call is sent to.
constexpr const char* kService = "org.freedesktop.UDisks2";
// Remote error names compared against ErrorHolder::remote_name(); any name not listed maps to
// refused, or to absent where names_nothing_there applies.
constexpr const char* kBusyError = "org.freedesktop.UDisks2.Error.DeviceBusy";
constexpr const char* kNotMountedError = "org.freedesktop.UDisks2.Error.NotMounted";
constexpr const char* kAlreadyMountedError = "org.freedesktop.UDisks2.Error.AlreadyMounted";
// Powering a drive off can take a while (caches are written out first).
constexpr int kCallTimeoutMs = 120'000;

// The answers of a bus for an object or interface it does not have (yet).
bool names_nothing_there(std::string_view error) {
  // InvalidArgs is included because asking for the properties of an interface an object does not
  // carry is answered with it.
  return error == "org.freedesktop.DBus.Error.UnknownMethod" || error == "org.freedesktop.DBus.Error.UnknownObject" ||
         error == "org.freedesktop.DBus.Error.UnknownInterface" || error == "org.freedesktop.DBus.Error.InvalidArgs";
}

// The string value stored under `key` in an a{sv} dictionary; empty when the key is missing or its
// value is not a string.
std::string string_in(GVariant* dictionary, const char* key) {
  std::string out;
  GVariant* value = g_variant_lookup_value(dictionary, key, G_VARIANT_TYPE_STRING);
  if (value != nullptr) {
    out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  return out;
}

// Owns the GError a failed call fills in and frees it on scope exit, so each early return in the
// callers releases it.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string remote_name() const {
    // Only errors that came back from the remote side carry a D-Bus error name; a local failure,
    // such as a bus that cannot be reached, gives an empty name, which every caller maps to
    // refused.
    if (error == nullptr || !g_dbus_error_is_remote_error(error)) return {};
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
  }
};

// Stateless apart from the lazily made connection, so several operations can run from different
// threads at once.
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
    // A file system that is already unmounted counts as success, which lets a caller retry unmount
    // without special-casing it.
    if (name == kNotMountedError) return VolumeAnswer::done;
    if (name == kBusyError) return VolumeAnswer::busy;
    return VolumeAnswer::refused;
  }

  MountAnswer mount(std::string_view device_name, std::string_view label) override {
    const std::string path = udisks_block_object_path(device_name);
    {
      // Right after a format the service may still show the partition table or file system that
      // was there before: only the new FAT32 volume with our label is mounted.
      ErrorHolder failure;
      GVariant* reply = call(path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", "org.freedesktop.UDisks2.Block"), &failure.error);
      if (reply == nullptr) {
        // An object or interface the service does not have yet means the new partition has not
        // appeared there; any other failure of the property read is a refusal.
        return {names_nothing_there(failure.remote_name()) ? VolumeAnswer::absent : VolumeAnswer::refused, {}};
      }
      GVariant* properties = g_variant_get_child_value(reply, 0);
      // Both checks must hold: a stale entry with an old type, or a FAT volume with another label,
      // is reported as absent so the caller looks again later instead of mounting the wrong thing.
      const bool ours = string_in(properties, "IdType") == "vfat" && string_in(properties, "IdLabel") == label;
      g_variant_unref(properties);
      g_variant_unref(reply);
      if (!ours) return {VolumeAnswer::absent, {}};
    }
    ErrorHolder failure;
    GVariant* reply = call(path.c_str(), "org.freedesktop.UDisks2.Filesystem", "Mount",
                           g_variant_new("(a{sv})", nullptr), &failure.error);
    if (reply != nullptr) {
      const gchar* folder = nullptr;
      // "&s" borrows the string from `reply`, so it is copied into `answer` before the reply is
      // released.
      g_variant_get(reply, "(&s)", &folder);
      MountAnswer answer{VolumeAnswer::done, folder != nullptr ? folder : ""};
      g_variant_unref(reply);
      // A success without a mount point is treated as a refusal, because the caller needs a folder
      // to work in.
      if (answer.folder.empty()) answer.answer = VolumeAnswer::refused;
      return answer;
    }
    const std::string name = failure.remote_name();
    // The desktop may have mounted it for the user already.
    if (name == kAlreadyMountedError) return mounted_folder(path);
    if (names_nothing_there(name)) return {VolumeAnswer::absent, {}};
    if (name == kBusyError) return {VolumeAnswer::busy, {}};
    return {VolumeAnswer::refused, {}};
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
    // udisks2 gives "/" for a block device that belongs to no drive; there is then nothing to
    // power off.
    if (drive.empty() || drive == "/") return VolumeAnswer::refused;
    ErrorHolder failure;
    GVariant* reply = call(drive.c_str(), "org.freedesktop.UDisks2.Drive", "PowerOff",
                           g_variant_new("(a{sv})", nullptr), &failure.error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return VolumeAnswer::done;
    }
    // Only DeviceBusy is worth a retry; every other failure, local ones included, is final.
    return failure.remote_name() == kBusyError ? VolumeAnswer::busy : VolumeAnswer::refused;
  }

 private:
  // The first mount point of the file system, NUL-terminated bytes in the service's answer.
  MountAnswer mounted_folder(const std::string& path) {
    ErrorHolder failure;
    GVariant* reply = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.UDisks2.Filesystem", "MountPoints"), &failure.error);
    // On any shape other than a non-empty byte-string array the default MountAnswer, refused with
    // no folder, is returned.
    if (reply == nullptr) return {VolumeAnswer::refused, {}};
    MountAnswer answer;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BYTESTRING_ARRAY) &&
        g_variant_n_children(boxed) > 0) {
      GVariant* first = g_variant_get_child_value(boxed, 0);
      gsize size = 0;
      // Each mount point is an "ay" whose bytes normally end with a NUL; for "/media/u/X\0" size
      // is 11, and the cut at the first NUL leaves the 10-character path.
      const char* bytes = static_cast<const char*>(g_variant_get_fixed_array(first, &size, 1));
      std::string folder(bytes != nullptr ? bytes : "", bytes != nullptr ? size : 0);
      if (auto nul = folder.find('\0'); nul != std::string::npos) folder.resize(nul);
      if (!folder.empty()) answer = {VolumeAnswer::done, folder};
      g_variant_unref(first);
    }
    if (boxed != nullptr) g_variant_unref(boxed);
    g_variant_unref(reply);
    return answer;
  }

  GDBusConnection* connection(GError** error) {
    // The mutex makes concurrent first calls create only one connection; if creation fails,
    // connection_ stays null and the next call tries again.
    std::lock_guard lock(mutex_);
    if (connection_ != nullptr) return connection_;
    if (address_.empty()) {
      connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    } else {
      // A private bus address needs client authentication and the message-bus handshake to behave
      // like the system bus.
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
      // g_dbus_connection_call_sync would have consumed the floating reference; when no call is
      // made it is sunk and dropped here so it is not leaked.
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

// Letters and digits pass unchanged and every other byte becomes "_" with two lower-case hex
// digits: "sdb1" stays "sdb1", while "dm-0" becomes "dm_2d0" because '-' is 0x2d.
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

// An empty address selects the system bus in connection().
std::shared_ptr<VolumeControl> make_udisks_volume_control(std::string bus_address) {
  return std::make_shared<UdisksVolumeControl>(std::move(bus_address));
}

}  // namespace tn::drive::linux_disks
