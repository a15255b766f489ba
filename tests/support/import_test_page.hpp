#pragma once
// The page the window tests and the demo serve on the trusted test origin: it stands in for the
// web application's import screen (choose a folder or ZIP file, scan, review, import with pause,
// resume and cancel, dismiss, the jobs list and retry) through the page interface, shows the
// import status and keeps every event it heard, in order, in `window.__events`.
#include <string>

namespace tn::test {

std::string import_test_page();

}  // namespace tn::test
