/*
 * Accepts a setup program on Windows when WinVerifyTrust passes its signature and the signer's
 * certificate shows the expected publisher name. The verifying call opens a provider state, the
 * signer's name is read from that state, and a second call closes it. An empty publisher is
 * refused before the file is looked at. On other systems the check answers ok without reading the
 * file.
 */
#include "platform/setup_trust.hpp"

#ifdef _WIN32
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>
#endif

namespace velso::platform {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

SetupTrust check_setup_publisher(const std::string& path, const std::string& publisher) {
  if (publisher.empty()) return {false, "未设置安装包发布者"};
  const std::wstring file = wide(path);
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  SetupTrust out;
  if (status != ERROR_SUCCESS) {
    out.error = "安装包数字签名无效";
  } else {
    // Index 0 is the first signer and then the signer's own certificate. A null at any step leaves
    // the name empty, which is refused below.
    CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    std::wstring name;
    if (cert && cert->pCert) {
      DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
      // The count includes the closing NUL, and the buffer starts zeroed, so it always holds a
      // terminated string.
      std::vector<wchar_t> buf(n ? n : 1);
      CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf.data(), n);
      name = buf.data();
    }
    out.ok = !name.empty() && name == wide(publisher);
    if (!out.ok) out.error = "安装包发布者不符";
  }
  // Needed after a failed verification too, and with the same data, which carries the state
  // handle. The signer and certificate pointers end with that state, so the name was copied
  // before.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

#else

SetupTrust check_setup_publisher(const std::string&, const std::string&) { return {true, ""}; }

#endif

}  // namespace velso::platform
