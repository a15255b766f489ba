/*
 * Only a compile-time check that the user agent ends with the version.
 */
#include "core/version.hpp"

static_assert(tn::kUserAgent.ends_with(tn::kVersion), "the user agent carries the version");
