// Roles in rising order of rights. Unknown role text ranks like "readonly".
#pragma once

#include <string_view>

namespace zelto::auth {

inline constexpr std::string_view kRoleReadonly = "readonly";
inline constexpr std::string_view kRoleClinician = "clinician";
inline constexpr std::string_view kRoleAdmin = "admin";

int RoleRank(std::string_view role);

// Whether `held` ranks at least as high as `required`.
bool RoleAtLeast(std::string_view held, std::string_view required);

}  // namespace zelto::auth
