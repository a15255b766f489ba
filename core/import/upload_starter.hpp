#pragma once
// How the job runner hands one ticket to the per-file upload task: the real task in the
// program, scripted outcomes in tests. The runner acquires the permit before it starts the
// task; the task owns it and gives it back when it ends.
#include <functional>
#include <memory>
#include <stop_token>

#include "core/import/upload_encrypted_file.hpp"
#include "core/import/upload_file_task.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/semaphore.hpp"

namespace tn::import {

using UploadStarter = std::function<UploadTaskResult(UploadJob, std::shared_ptr<UploadConcurrency>,
                                                     runtime::Semaphore::Permit, runtime::Sleeper&, std::stop_token)>;

}  // namespace tn::import
