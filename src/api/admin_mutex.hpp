// The lock that serialises first-administrator setup and changes to
// administrators (role changes, disabling). It is held across the whole of
// each: the user count, the password hashing, the store writes (which take
// the store's own lock) and, in first setup, the new session (the session
// table's lock). Nothing takes it while holding another lock, so it always
// comes first; the session table's and the secret box's locks are held for
// their own operation only and take no other.
#pragma once

#include <mutex>

namespace tarsen::api {

// Serialises the creation of the first administrator (the start-up
// bootstrap from the environment and the setup route), so that two of them
// cannot both find no user and both create one. Held across that count and
// that write; the store's own locks are taken under it, never the reverse. A
// type of its own so that a handler asks for this lock by name.
class AdminMutex : public std::mutex {};

}  // namespace tarsen::api
