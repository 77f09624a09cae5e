// A session bus that leads nowhere, for tests that must not reach the user's credential store.
#pragma once

namespace testing_support {

// No credential store of the machine's user is reached (or asked to unlock) through it.
inline constexpr const char* kNoBus = "unix:path=/nonexistent/purgewell-test-bus";

} // namespace testing_support
