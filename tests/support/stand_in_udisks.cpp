/*
 * Runs a fake udisks2 service on a private test bus. The constructor starts the bus and a worker
 * thread with its own main context; that thread connects, registers the objects, claims the
 * service name, and signals readiness through a condition variable. Method calls and property
 * reads arrive on that thread through on_call and on_get, which read and change the shared State
 * under its mutex. The test thread uses the same mutex to script errors and read back calls and
 * mount owners. The destructor stops the loop and joins the thread, and only then releases the
 * loop, context and bus.
 */
#include "tests/support/stand_in_udisks.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/drive/linux/volume_control.hpp"

namespace tn::test {

constexpr const char* kDrivePath = "/org/freedesktop/UDisks2/drives/ACME_Flash_Disk_4C53";

constexpr const char* kInterfaces = R"(<node>
  <interface name="org.freedesktop.UDisks2.Filesystem">
    <method name="Mount">
      <arg name="options" type="a{sv}" direction="in"/><arg name="mount_path" type="s" direction="out"/>
    </method>
    <method name="Unmount"><arg name="options" type="a{sv}" direction="in"/></method>
    <property name="MountPoints" type="aay" access="read"/>
  </interface>
  <interface name="org.freedesktop.UDisks2.Block">
    <property name="Drive" type="o" access="read"/>
    <property name="IdType" type="s" access="read"/>
    <property name="IdLabel" type="s" access="read"/>
  </interface>
  <interface name="org.freedesktop.UDisks2.Drive">
    <method name="PowerOff"><arg name="options" type="a{sv}" direction="in"/></method>
  </interface>
</node>)";

// The fields from ready to volumes are shared by the test thread and the bus thread, so they are
// touched only under mutex, which is mutable so that const accessors can lock it. The constructor
// sets up the bus, context, loop and thread, and the destructor tears them down.
struct StandInUdisks::State {
  mutable std::mutex mutex;
  std::condition_variable ready_changed;
  bool ready = false;
  std::string address;
  // Each device has a queue of error names. Every Unmount takes the front entry, and an empty
  // entry lets that call go on to the normal checks.
  std::map<std::string, std::deque<std::string>> unmount_errors;
  std::string power_off_error;
  std::vector<std::string> calls;
  std::map<std::string, StandInVolume> volumes;

  GTestDBus* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

namespace {

using State = StandInUdisks::State;

// A null value answers a method that has no out arguments with an empty reply. Otherwise the D-Bus
// error named by `error` is returned with the message "scripted".
void answer(GDBusMethodInvocation* invocation, const std::string& error) {
  if (error.empty()) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, error.c_str(), "scripted");
  }
}

// The user behind the caller's connection, as the bus daemon knows it.
std::optional<std::uint32_t> caller_uid(GDBusMethodInvocation* invocation) {
  // This is a blocking round trip to the bus daemon on the connection that delivered the call,
  // asking about the sender's unique name. A failed lookup gives nullopt.
  GVariant* reply =
      g_dbus_connection_call_sync(g_dbus_method_invocation_get_connection(invocation), "org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
                                  g_variant_new("(s)", g_dbus_method_invocation_get_sender(invocation)),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  return uid;
}

// Takes everything after the last '/', so a path ending in "/sdb1" gives "sdb1". A string with no
// '/' is returned whole, since npos + 1 wraps to 0.
std::string device_of(const gchar* path) {
  std::string object = path;
  return object.substr(object.rfind('/') + 1);
}

// A volume the service does not know yet answers as an object without that interface.
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string device = device_of(path);
  const std::string name = method;
  // The user is looked up before the lock is taken, so the blocking bus call never holds the
  // mutex. PowerOff ignores the user and skips the lookup.
  const std::optional<std::uint32_t> uid = name == "PowerOff" ? std::nullopt : caller_uid(invocation);
  std::string error;
  std::string mounted_at;
  {
    std::lock_guard lock(state->mutex);
    if (name == "Mount") {
      // operator[] adds a default volume for a device that was never set up, so a Mount on it is
      // still logged and judged.
      StandInVolume& volume = state->volumes[device];
      state->calls.push_back("Mount " + device);
      // Each Mount while unknown_for is positive uses up one count. With unknown_for 2, the first
      // two Mounts fail as UnknownMethod and the third is judged normally.
      if (volume.unknown_for > 0) {
        --volume.unknown_for;
        error = kUnknownMethod;
      } else if (volume.mounted_by) {
        error = "org.freedesktop.UDisks2.Error.AlreadyMounted";
      } else if (!uid) {
        // The caller's user could not be found, so there is no owner to record.
        error = "org.freedesktop.UDisks2.Error.Failed";
      } else {
        std::error_code ec;
        // A failure to make the folder is held in ec and not reported; the mount is still
        // recorded.
        std::filesystem::create_directories(volume.mount_folder, ec);
        volume.mounted_by = uid;
        mounted_at = volume.mount_folder.string();
      }
    } else if (name == "Unmount") {
      StandInVolume& volume = state->volumes[device];
      state->calls.push_back("Unmount " + device);
      // With the script {kUdisksBusy, ""}, the first Unmount fails as busy and the second takes
      // the empty entry and goes on to the owner check.
      auto& script = state->unmount_errors[device];
      if (!script.empty()) {
        error = script.front();
        script.pop_front();
      }
      if (error.empty()) {
        // A caller whose user could not be found (uid nullopt) never equals a recorded owner, so
        // it gets the refusal below.
        if (!volume.mounted_by) {
          error = "org.freedesktop.UDisks2.Error.NotMounted";
        } else if (volume.mounted_by != uid) {
          // Another user's mount: udisks2 asks for an administrator, and without an agent to ask
          // it refuses.
          error = kUdisksNotAuthorizedCanObtain;
        } else {
          // Only the user who mounted the volume clears the owner, and mounted() reports false
          // from then on.
          volume.mounted_by.reset();
        }
      }
    } else {
      // Only the Drive interface reaches here, and its one method is PowerOff. The call is logged
      // without a device, and the same scripted error answers every PowerOff until
      // script_power_off changes it.
      state->calls.push_back(name);
      error = state->power_off_error;
    }
  }
  // Replies are sent after the lock is released. A successful Mount returns the folder as its one
  // string out argument; every other case goes through answer.
  if (name == "Mount" && error.empty()) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", mounted_at.c_str()));
    return;
  }
  answer(invocation, error);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto* state = static_cast<State*>(data);
  const std::string name = property;
  // Drive is answered for every object without looking at State, so the disk and each file system
  // all name the same drive object.
  if (name == "Drive") return g_variant_new_object_path(kDrivePath);
  std::lock_guard lock(state->mutex);
  auto found = state->volumes.find(device_of(path));
  // An object whose device has no volume, such as the whole disk unless set_volume adds it,
  // answers no other property.
  if (found == state->volumes.end()) return nullptr;
  StandInVolume& volume = found->second;
  // MountPoints is handled before the unknown_for check, so reading it never uses up a count. It
  // holds one NUL-terminated byte string while mounted and is empty otherwise.
  if (name == "MountPoints") {
    GVariantBuilder points;
    g_variant_builder_init(&points, G_VARIANT_TYPE_BYTESTRING_ARRAY);
    if (volume.mounted_by) g_variant_builder_add(&points, "^ay", volume.mount_folder.c_str());
    return g_variant_builder_end(&points);
  }
  // Not known yet: nothing to tell.
  if (volume.unknown_for > 0) {
    // Only an IdType read counts down. An IdLabel read while the volume is unknown returns nothing
    // and leaves the count as it is.
    if (name == "IdType") --volume.unknown_for;
    return nullptr;
  }
  if (name == "IdType") return g_variant_new_string(volume.type.c_str());
  if (name == "IdLabel") return g_variant_new_string(volume.label.c_str());
  return nullptr;
}

}  // namespace

StandInUdisks::StandInUdisks(std::vector<std::string> filesystems, std::string disk)
    : state_(std::make_shared<State>()) {
  for (const auto& device : filesystems) {
    StandInVolume volume;
    // Every file system given here starts mounted by the user running the process, with an empty
    // mount folder.
    volume.mounted_by = static_cast<std::uint32_t>(::getuid());
    state_->volumes[device] = volume;
  }
  state_->bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(state_->bus);
  const gchar* address = g_test_dbus_get_bus_address(state_->bus);
  // Without a bus address no thread is started and the constructor returns before the wait below,
  // so address() stays empty.
  if (address == nullptr) return;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The thread gets a raw pointer to State, which stays alive until the destructor has joined the
  // thread. filesystems and disk are copied into the thread.
  state_->thread = std::thread([state = state_.get(), address = std::string(address), filesystems, disk] {
    // Making this context the thread default ties the connection's dispatch, and so on_call and
    // on_get, to this thread's loop.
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
        // Each file system gets both the Filesystem and Block interfaces at its object path. The
        // disk gets only Block, and the drive path gets only Drive.
        for (const char* interface : {"org.freedesktop.UDisks2.Filesystem", "org.freedesktop.UDisks2.Block"}) {
          g_dbus_connection_register_object(connection, drive::linux_disks::udisks_block_object_path(fs).c_str(),
                                            g_dbus_node_info_lookup_interface(node, interface), &vtable, state, nullptr,
                                            nullptr);
        }
      }
      g_dbus_connection_register_object(connection, drive::linux_disks::udisks_block_object_path(disk).c_str(),
                                        g_dbus_node_info_lookup_interface(node, "org.freedesktop.UDisks2.Block"),
                                        &vtable, state, nullptr, nullptr);
      g_dbus_connection_register_object(connection, kDrivePath,
                                        g_dbus_node_info_lookup_interface(node, "org.freedesktop.UDisks2.Drive"),
                                        &vtable, state, nullptr, nullptr);
      // Claims the udisks2 name with no flags. If the call fails, ok becomes false and the service
      // counts as not started.
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.UDisks2", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      ok = owned != nullptr;
      if (owned != nullptr) g_variant_unref(owned);
    }
    {
      // ready is set whether or not setup worked, so the constructor's wait always ends. Only a
      // working service publishes its address.
      std::lock_guard lock(state->mutex);
      state->ready = true;
      if (ok) state->address = address;
      state->ready_changed.notify_all();
    }
    // The loop runs until the destructor's quit arrives. On failure the thread goes straight to
    // cleanup.
    if (ok) g_main_loop_run(state->loop);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(state->context);
  });
  std::unique_lock lock(state_->mutex);
  // Blocks until the thread has either started serving or given up.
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
  // The thread must end before the loop and context it runs on are released. Its connection is
  // closed before the test bus is taken down.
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
  // Replaces any earlier script for the device, including entries not yet used.
  state_->unmount_errors[device] = std::move(errors);
}

void StandInUdisks::script_power_off(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->power_off_error = std::move(error);
}

void StandInUdisks::set_volume(const std::string& device, StandInVolume volume) {
  std::lock_guard lock(state_->mutex);
  state_->volumes[device] = std::move(volume);
}

std::vector<std::string> StandInUdisks::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

bool StandInUdisks::mounted(const std::string& device) const { return mounted_by(device).has_value(); }

// Gives nullopt both for a device the service does not know and for a volume that is not mounted.
std::optional<std::uint32_t> StandInUdisks::mounted_by(const std::string& device) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->volumes.find(device);
  if (found == state_->volumes.end()) return std::nullopt;
  return found->second.mounted_by;
}

}  // namespace tn::test
