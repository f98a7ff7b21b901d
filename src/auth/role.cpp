/*
 * Maps role text to a rank (admin 2, clinician 1, any other text 0) and compares ranks.
 */
#include "auth/role.h"

namespace zelto::auth {

int RoleRank(std::string_view role) {
  if (role == kRoleAdmin) return 2;
  if (role == kRoleClinician) return 1;
  return 0;
}

bool RoleAtLeast(std::string_view held, std::string_view required) {
  return RoleRank(held) >= RoleRank(required);
}

}  // namespace zelto::auth
