// How the client's texts name this system's counterparts of the Windows
// facilities it uses, so that no text speaks of Windows elsewhere.
#pragma once
#include <string>

namespace velso::platform {

// The firewall that may block the local server: "Windows 防火墙" on Windows,
// "本机防火墙" elsewhere.
std::string firewall_name();
// What protects remembered passwords (data_protection.hpp): "Windows" on
// Windows, "本机用户密钥" elsewhere.
std::string secret_protector_name();
// When the start-up entry runs (autostart.hpp): "Windows 用户登录后" on
// Windows, "用户登录桌面后" elsewhere.
std::string session_start_words();

}  // namespace velso::platform
