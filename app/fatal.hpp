#pragma once
// The fatal-problem dialog: every unexpected failure, on any thread, is logged with its details
// and, once the application exists, offered to the user with a button that copies the details.
// The program goes on running.
#include <optional>
#include <string>

#include "shell/application.hpp"
#include "shell/failure.hpp"

namespace tn::app {

// "Threadnest 1.3.0 (linux)", a line feed, and where the program failed (with the message).
std::string fatal_details(const shell::Failure& failure);

// The process-wide slot for the application handle; filled once by the setup step.
void publish_app_handle(const shell::Application& app);
std::optional<shell::Application> app_handle();

// The handler start-up installs for every thread.
void show_fatal_problem_dialog(const shell::Failure& failure);

}  // namespace tn::app
