/*
 * Starts POSIX threads, each owning a heap Start block that carries its name, body and stop token.
 * start builds stack attributes when a size is asked for and hands the block to pthread_create. It
 * gives up ownership only on success, so a failed start frees the block. The handle later requests
 * stop and joins on destruction or reassignment, unless the thread was detached.
 */
#include "core/runtime/thread.hpp"

#include <cerrno>
#include <memory>

#include "core/runtime/failure_hook.hpp"

namespace tn::runtime {
namespace {

// What the new thread takes over: it owns the block from its first instruction on.
struct Start {
  std::string name;
  Thread::Body body;
  std::stop_token stop;
};

void* run(void* data) {
  // Taking ownership first means the block is freed when run returns.
  std::unique_ptr<Start> start(static_cast<Start*>(data));
  // Named from inside: the name is in place before the body does anything.
  pthread_setname_np(pthread_self(), start->name.c_str());
  run_guarded([&] { start->body(std::move(start->stop)); });
  return nullptr;
}

// Attributes that ask for a stack size, or none (the system's default).
class Attributes {
 public:
  explicit Attributes(std::size_t stack_size) : used_(stack_size != 0) {
    if (!used_) return;
    if (int rc = pthread_attr_init(&attributes_); rc != 0) {
      error_ = rc;
      // used_ is cleared so the destructor does not destroy attributes that were never
      // initialised.
      used_ = false;
      return;
    }
    error_ = pthread_attr_setstacksize(&attributes_, stack_size);
  }
  ~Attributes() {
    if (used_) pthread_attr_destroy(&attributes_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  int error() const { return error_; }
  const pthread_attr_t* get() const { return used_ ? &attributes_ : nullptr; }

 private:
  pthread_attr_t attributes_{};
  bool used_;
  int error_ = 0;
};

}  // namespace

std::expected<Thread, std::error_code> Thread::start(std::string_view name, std::size_t stack_size, Body body) {
  Attributes attributes(stack_size);
  if (attributes.error() != 0) return std::unexpected(std::error_code(attributes.error(), std::generic_category()));
  Thread thread;
  // A fresh source is needed because a default handle holds nostopstate, and its token could never
  // be stopped.
  thread.stop_ = std::stop_source();
  auto block =
      std::make_unique<Start>(Start{std::string(name.substr(0, 15)), std::move(body), thread.stop_.get_token()});
  if (int rc = pthread_create(&thread.handle_, attributes.get(), run, block.get()); rc != 0) {
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  block.release();  // the thread's now
  thread.joinable_ = true;
  return thread;
}

Thread::~Thread() {
  if (joinable_) {
    stop_.request_stop();
    join();
  }
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)), stop_(std::move(other.stop_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) {
      stop_.request_stop();
      join();
    }
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

void Thread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  // A thread joining itself would deadlock, so the call is refused.
  if (pthread_equal(handle_, pthread_self())) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  if (int rc = pthread_join(handle_, nullptr); rc != 0)
    throw std::system_error(std::error_code(rc, std::generic_category()));
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  // The handle is marked not joinable so that the destructor neither stops nor joins the thread.
  pthread_detach(handle_);
  joinable_ = false;
}

}  // namespace tn::runtime
