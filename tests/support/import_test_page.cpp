/*
 * Returns one HTML page whose script drives the desktop program's import commands through
 * `window.__THREADNEST_IPC__`. Each button and each method of `window.__importPage` sends one
 * command, and its answer or failure is written on the page. The job id that later commands send
 * comes from the last scan answer or status. Tests wait for `window.__ready` before driving the
 * page, then read `window.__events` and `window.__job`.
 */
#include "tests/support/import_test_page.hpp"

namespace tn::test {

// The page is a fixed string: it takes no input, so every call returns the same text.
std::string import_test_page() {
  // In the script, `call` wraps arguments as `{ args }` or sends none, and rethrows failures, so a
  // test calling `window.__importPage` sees the rejected promise while a button click swallows it.
  // `window.__job` prefers a status's `jobId` over its `scanId`, and the review command sends that
  // same value as `scanId`. The event log keeps the newest line first and is cut to 20000
  // characters, but `window.__events` is never cut. `__ready` turns true only after all four
  // listeners are registered and the first status call succeeds; if that call fails, it stays
  // false.
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Threadnest import test page</title>
<style>
  body { font: 14px sans-serif; margin: 1.5em; }
  button { margin: 0.2em; }
  pre { background: #f4f4f4; padding: 0.6em; max-height: 16em; overflow: auto; white-space: pre-wrap; }
  #path { width: 40em; }
</style></head>
<body>
<h1>Add designs</h1>
<p>
  <button id="chooseFolder">Choose a folder</button>
  <button id="chooseZip">Choose a ZIP file</button>
  <input id="path" placeholder="/path/to/a/folder/or/file.zip">
  <button id="scan">Scan</button>
</p>
<p>
  <button id="start">Start import</button>
  <button id="pause">Pause</button>
  <button id="resume">Resume</button>
  <button id="cancel">Cancel</button>
  <button id="review">Review again</button>
  <button id="dismiss">Dismiss</button>
  <button id="jobs">Jobs list</button>
  <button id="retry">Retry</button>
</p>
<p>Job: <span id="job">(none)</span> &middot; last answer: <span id="answer"></span></p>
<h2>Status</h2><pre id="status"></pre>
<h2>Jobs</h2><pre id="jobsList"></pre>
<h2>Events</h2><pre id="log"></pre>
<script>
(() => {
  const ipc = window.__THREADNEST_IPC__;
  const $ = (id) => document.getElementById(id);
  window.__events = [];
  window.__job = null;
  const show = (status) => {
    $('status').textContent = JSON.stringify(status, null, 1);
    if (status.jobId) window.__job = status.jobId;
    else if (status.scanId) window.__job = status.scanId;
    $('job').textContent = window.__job || '(none)';
  };
  const call = (command, args) => {
    const payload = args === undefined ? undefined : { args };
    return ipc.invoke(command, payload).then((value) => {
      $('answer').textContent = command + ': ' + JSON.stringify(value);
      return value;
    }, (error) => {
      $('answer').textContent = command + ' failed: ' + JSON.stringify(error);
      throw error;
    });
  };
  window.__importPage = {
    chooseFolder: () => call('desktop_import_choose_folder').then((item) => { if (item) $('path').value = item.path; return item; }),
    chooseZip: () => call('desktop_import_choose_zip').then((item) => { if (item) $('path').value = item.path; return item; }),
    scan: (only) => call('desktop_import_scan', only ? { path: $('path').value, only } : { path: $('path').value })
      .then((answer) => { window.__job = answer.scanId; $('job').textContent = answer.scanId; return answer; }),
    start: () => call('desktop_import_start', { jobId: window.__job }),
    pause: () => call('desktop_import_pause', { jobId: window.__job }),
    resume: () => call('desktop_import_resume', { jobId: window.__job }),
    cancel: () => call('desktop_import_cancel', { jobId: window.__job }),
    review: () => call('desktop_import_review', { scanId: window.__job }),
    dismiss: () => call('desktop_import_dismiss'),
    retry: () => call('desktop_import_retry', { jobId: window.__job }),
    jobs: () => call('desktop_import_jobs').then((list) => { $('jobsList').textContent = JSON.stringify(list, null, 1); return list; }),
    status: () => call('desktop_import_status').then((status) => { show(status); return status; }),
  };
  for (const name of ['chooseFolder', 'chooseZip', 'scan', 'start', 'pause', 'resume', 'cancel', 'review', 'dismiss', 'jobs', 'retry']) {
    $(name).addEventListener('click', () => window.__importPage[name]().catch(() => {}));
  }
  const listening = ['import:status', 'import:progress', 'import:done', 'import:error'].map((name) =>
    ipc.listen(name, ({ event, payload }) => {
      window.__events.push({ event, payload });
      const line = event + ' ' + JSON.stringify(payload);
      $('log').textContent = (line + '\n' + $('log').textContent).slice(0, 20000);
      if (event === 'import:status') show(payload);
    }));
  window.__ready = false;
  Promise.all(listening).then(() => window.__importPage.status()).then(() => { window.__ready = true; });
})();
</script>
</body></html>
)HTML";
}

}  // namespace tn::test
