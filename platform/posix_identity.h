// Whose rights the POSIX host's file steps take: the identity last asked
// for, put in force lazily (file-system identity only) at the next step that
// needs rights, read back once per identity, and given back at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace vantrope::posix {

class IdentitySwitch {
 public:
  // The process's own identity is in force, and nothing is switched yet.
  IdentitySwitch();
  // Gives the thread back its own groups and file-system identity, where
  // another identity was ever taken.
  ~IdentitySwitch();
  IdentitySwitch(const IdentitySwitch&) = delete;
  IdentitySwitch& operator=(const IdentitySwitch&) = delete;

  // Asks for `identity`; no call is made until in_force().
  void ask_for(const Identity& identity);

  // Puts the identity last asked for in force, where it is not already.
  // False when the switch failed; the step then fails, and so does every
  // later one until another identity is asked for.
  bool in_force();

  // The user whose identity was last put in force (at first the process's
  // effective user).
  std::uint32_t acting_user() const { return acting_user_; }

 private:
  std::uint32_t acting_user_;
  // The identity asked for, the one in force (nothing: not known, after a
  // failed switch), and the identities once read back in force.
  std::optional<Identity> wanted_;
  std::optional<Identity> in_force_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> verified_;
  // The process's own groups, once it took another identity.
  std::optional<std::vector<std::uint32_t>> original_groups_;
};

}  // namespace vantrope::posix
