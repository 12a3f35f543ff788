#include "platform/posix_identity.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

namespace vantrope::posix {

IdentitySwitch::IdentitySwitch() : acting_user_(::geteuid()) {}

IdentitySwitch::~IdentitySwitch() {
  if (!original_groups_) return;
  std::vector<gid_t> groups(original_groups_->begin(), original_groups_->end());
  ::setgroups(groups.size(), groups.data());
  ::setfsgid(::getegid());
  ::setfsuid(::geteuid());
}

void IdentitySwitch::ask_for(const Identity& identity) { wanted_ = identity; }

bool IdentitySwitch::in_force() {
  if (!wanted_ || (in_force_ && wanted_->user == in_force_->user && wanted_->group == in_force_->group &&
                   wanted_->groups == in_force_->groups)) {
    return true;
  }
  const Identity& identity = *wanted_;
  if (!original_groups_) {
    // The process's own groups, given back when the host is done.
    int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count < 0 || ::getgroups(count, groups.data()) != count) return false;
    original_groups_.emplace(groups.begin(), groups.end());
  }
  // The file-system identity only: signals and the process's own rights
  // stay root's, so the run can always switch back. Groups first, while
  // the process still may set them.
  if (!in_force_ || in_force_->groups != identity.groups) {
    std::vector<gid_t> groups(identity.groups.begin(), identity.groups.end());
    if (::setgroups(groups.size(), groups.data()) != 0) {
      in_force_.reset();
      return false;
    }
  }
  if (!in_force_ || in_force_->group != identity.group) ::setfsgid(identity.group);
  if (!in_force_ || in_force_->user != identity.user) ::setfsuid(identity.user);
  // setfsuid and setfsgid tell no error; asking again with an impossible id
  // tells the id in force. The right to switch does not change during a
  // run: each identity is read back the first time it is taken.
  if (verified_.insert({identity.user, identity.group}).second &&
      (static_cast<std::uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != identity.user ||
       static_cast<std::uint32_t>(::setfsgid(static_cast<gid_t>(-1))) != identity.group)) {
    verified_.erase({identity.user, identity.group});
    in_force_.reset();
    return false;
  }
  in_force_ = identity;
  acting_user_ = identity.user;
  return true;
}

}  // namespace vantrope::posix
