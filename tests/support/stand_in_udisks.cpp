#include "tests/support/stand_in_udisks.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/drive/linux/volume_control.hpp"

namespace tn::test {

constexpr const char* kDrivePath = "/org/freedesktop/UDisks2/drives/ACME_Flash_Disk_4C53";

constexpr const char* kInterfaces = R"(<node>
  <interface name="org.freedesktop.UDisks2.Filesystem">
    <method name="Unmount"><arg name="options" type="a{sv}" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.UDisks2.Block">
    <property name="Drive" type="o" access="read"/>
  </interface>
  <interface name="org.freedesktop.UDisks2.Drive">
    <method name="PowerOff"><arg name="options" type="a{sv}" direction="in"/></method>
  </interface>
</node>)";

struct StandInUdisks::State {
  mutable std::mutex mutex;
  std::condition_variable ready_changed;
  bool ready = false;
  std::string address;
  std::map<std::string, std::deque<std::string>> unmount_errors;
  std::string power_off_error;
  std::vector<std::string> calls;
  std::set<std::string> mounted;

  GTestDBus* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

namespace {

using State = StandInUdisks::State;

void answer(GDBusMethodInvocation* invocation, const std::string& error) {
  if (error.empty()) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, error.c_str(), "scripted");
  }
}

void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::string error;
  {
    std::lock_guard lock(state->mutex);
    std::string object = path;
    std::string device = object.substr(object.rfind('/') + 1);
    if (std::string(method) == "Unmount") {
      state->calls.push_back("Unmount " + device);
      auto& script = state->unmount_errors[device];
      if (!script.empty()) {
        error = script.front();
        script.pop_front();
      }
      if (error.empty() && !state->mounted.erase(device)) error = "org.freedesktop.UDisks2.Error.NotMounted";
    } else {
      state->calls.push_back(method);
      error = state->power_off_error;
    }
  }
  answer(invocation, error);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
  return g_variant_new_object_path(kDrivePath);
}

}  // namespace

StandInUdisks::StandInUdisks(std::vector<std::string> filesystems, std::string disk)
    : state_(std::make_shared<State>()) {
  state_->mounted.insert(filesystems.begin(), filesystems.end());
  state_->bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(state_->bus);
  const gchar* address = g_test_dbus_get_bus_address(state_->bus);
  if (address == nullptr) return;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread([state = state_.get(), address = std::string(address), filesystems, disk] {
    g_main_context_push_thread_default(state->context);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    bool ok = connection != nullptr && node != nullptr;
    if (ok) {
      for (const auto& fs : filesystems) {
        g_dbus_connection_register_object(connection, drive::linux_disks::udisks_block_object_path(fs).c_str(),
                                          g_dbus_node_info_lookup_interface(node, "org.freedesktop.UDisks2.Filesystem"),
                                          &vtable, state, nullptr, nullptr);
      }
      g_dbus_connection_register_object(connection, drive::linux_disks::udisks_block_object_path(disk).c_str(),
                                        g_dbus_node_info_lookup_interface(node, "org.freedesktop.UDisks2.Block"),
                                        &vtable, state, nullptr, nullptr);
      g_dbus_connection_register_object(connection, kDrivePath,
                                        g_dbus_node_info_lookup_interface(node, "org.freedesktop.UDisks2.Drive"),
                                        &vtable, state, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.UDisks2", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ok = owned != nullptr;
      if (owned != nullptr) g_variant_unref(owned);
    }
    {
      std::lock_guard lock(state->mutex);
      state->ready = true;
      if (ok) state->address = address;
      state->ready_changed.notify_all();
    }
    if (ok) g_main_loop_run(state->loop);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(state->context);
  });
  std::unique_lock lock(state_->mutex);
  state_->ready_changed.wait(lock, [&] { return state_->ready; });
}

StandInUdisks::~StandInUdisks() {
  if (state_->loop != nullptr) {
    // Quit from inside the loop's own context, so that a loop that has not started yet still ends.
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state_->loop);
  }
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->loop != nullptr) g_main_loop_unref(state_->loop);
  if (state_->context != nullptr) g_main_context_unref(state_->context);
  if (state_->bus != nullptr) {
    g_test_dbus_down(state_->bus);
    g_object_unref(state_->bus);
  }
}

std::string StandInUdisks::address() const {
  std::lock_guard lock(state_->mutex);
  return state_->address;
}

void StandInUdisks::script_unmount(const std::string& device, std::deque<std::string> errors) {
  std::lock_guard lock(state_->mutex);
  state_->unmount_errors[device] = std::move(errors);
}

void StandInUdisks::script_power_off(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->power_off_error = std::move(error);
}

std::vector<std::string> StandInUdisks::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

bool StandInUdisks::mounted(const std::string& device) const {
  std::lock_guard lock(state_->mutex);
  return state_->mounted.contains(device);
}

}  // namespace tn::test
