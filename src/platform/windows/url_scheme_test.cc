#include "platform/url_scheme.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "core/windows/wide.h"
#include "testing/status_matchers.h"

namespace korvane::platform {
namespace {

using korvane::windows_detail::Narrow;
using korvane::windows_detail::Widen;

// A scheme of the test's own, so that the user's registration of the real
// one is left alone; its keys go when the test ends.
class URLSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override { RemoveKeys(); }
  void TearDown() override { RemoveKeys(); }
  void RemoveKeys() { RegDeleteTreeW(HKEY_CURRENT_USER, Root().c_str()); }

  std::string scheme() const {
    return "korvane-test-" + std::to_string(GetCurrentProcessId());
  }
  std::wstring Root() const { return L"Software\\Classes\\" + Widen(scheme()); }
  // A string value under the scheme's key; nullopt when it is missing.
  std::optional<std::string> Value(const std::wstring& subkey,
                                   const wchar_t* name) const {
    const std::wstring key = subkey.empty() ? Root() : Root() + L"\\" + subkey;
    DWORD type = 0;
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &type,
                     nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ,
                     nullptr, data.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return Narrow(data);
  }
};

TEST_F(URLSchemeTest, WritesTheClassKeysAndReadsBack) {
  EXPECT_TRUE(HasDesktopSession());
  const std::string program = R"(C:\Program Files\Korvane\Korvane.exe)";
  ASSERT_OK(RegisterURLScheme(
      {scheme(),
       "Korvane connector",
       {program, "-config", R"(C:\Users\Ana Lía\AppData\settings.json)",
        R"(tail\)", R"(say "hi")"}}));
  // The shell puts the link for "%1"; the program's C runtime splits the
  // line back into the same arguments.
  EXPECT_EQ(Value(L"shell\\open\\command", L""),
            R"("C:\Program Files\Korvane\Korvane.exe" -config )"
            R"("C:\Users\Ana Lía\AppData\settings.json" tail\ )"
            R"("say \"hi\"" "%1")");
  EXPECT_EQ(Value(L"DefaultIcon", L""), "\"" + program + "\",0");
  EXPECT_EQ(Value(L"", L""), "URL:Korvane connector");
  EXPECT_EQ(Value(L"", L"URL Protocol"), "");

  // Registering again replaces the earlier handler.
  ASSERT_OK(RegisterURLScheme({scheme(), "Korvane", {R"(D:\k.exe)"}}));
  EXPECT_EQ(Value(L"shell\\open\\command", L""), R"("D:\k.exe" "%1")");
  EXPECT_EQ(Value(L"DefaultIcon", L""), R"("D:\k.exe",0)");
  EXPECT_EQ(Value(L"", L""), "URL:Korvane");
}

// The command is written before "URL Protocol", which makes browsers offer
// the scheme: a registration that stops early never leaves a scheme that
// points at nothing.
TEST_F(URLSchemeTest, AFailedCommandKeyLeavesNoSchemeBehind) {
  // A key below a volatile one must be volatile too, so the command key
  // cannot be made under this one.
  HKEY shell = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (Root() + L"\\shell").c_str(), 0,
                            nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr,
                            &shell, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(shell);
  Status s = RegisterURLScheme({scheme(), "K", {R"(C:\k.exe)"}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("create registry key HKCU\\" +
                                  Narrow(Root()) + "\\shell\\open"),
            std::string::npos)
      << s.error().text();
  EXPECT_EQ(Value(L"", L"URL Protocol"), std::nullopt);
  EXPECT_EQ(Value(L"DefaultIcon", L""), std::nullopt);
}

TEST_F(URLSchemeTest, RefusesAnInvalidSchemeOrNoProgram) {
  const struct {
    URLSchemeHandler handler;
    const char* want;
  } cases[] = {
      {{"zen drik", "K", {R"(C:\k.exe)"}}, R"(invalid URL scheme "zen drik")"},
      {{"1zendrik", "K", {R"(C:\k.exe)"}}, "invalid URL scheme"},
      {{"", "K", {R"(C:\k.exe)"}}, "invalid URL scheme"},
      {{"zen\\drik", "K", {R"(C:\k.exe)"}}, "invalid URL scheme"},
      {{scheme(), "K", {}}, "no program"},
      {{scheme(), "K", {""}}, "no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler.scheme);
    Status s = RegisterURLScheme(c.handler);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.want), std::string::npos)
        << s.error().text();
  }
  EXPECT_EQ(Value(L"", L""), std::nullopt);
}

}  // namespace
}  // namespace korvane::platform
