// The names of names.hpp, chosen when the program is built.
#include "platform/names.hpp"

namespace velso::platform {

#ifdef _WIN32
std::string firewall_name() { return "Windows 防火墙"; }
std::string secret_protector_name() { return "Windows"; }
std::string session_start_words() { return "Windows 用户登录后"; }
#else
std::string firewall_name() { return "本机防火墙"; }
std::string secret_protector_name() { return "本机用户密钥"; }
std::string session_start_words() { return "用户登录桌面后"; }
#endif

}  // namespace velso::platform
