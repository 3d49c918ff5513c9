// The browser sign-in hand-off. The cloud's sign-in page ends by opening a
// "zendrik://" link that carries a one-time ticket; the desktop starts the
// connector with that link. When a copy already runs, the new process hands
// the ticket to it through its console (the address is in the port file)
// and ends; otherwise it becomes the running copy and exchanges the ticket
// itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/instance.h"
#include "platform/url_scheme.h"

namespace korvane::app {

// The ticket of a "zendrik://" link (exact case): the first "ticket"
// query value, percent-decoded ("+" is a space) and trimmed; empty for any
// other argument, a link that does not parse, or one without a ticket.
std::string ticketFromDeepLink(std::string_view arg);

// The single-instance lock of this user session; the lock file lies beside
// the settings file when the session has no runtime folder.
platform::SingleInstance acquireSingleInstance(
    const std::filesystem::path& settings_path);

// Posts the ticket to the running copy's "/api/auth/ticket", found through
// the port file beside the settings file (empty: the default path), with
// the console key kept there too. Gives whether it was accepted; every
// outcome is logged.
bool forwardTicketToRunningInstance(const std::filesystem::path& settings_path,
                                    std::string_view ticket);

// The desktop's handler of "zendrik://" links that starts `program` with
// the link, after "-config" and the settings path made absolute when
// `config_option` is not empty. The package's desktop entry is made from it
// too (the installed program and no -config).
platform::URLSchemeHandler deepLinkHandler(
    const std::filesystem::path& program,
    const std::filesystem::path& config_option);

// Makes the desktop start this program, with its -config when one was
// given, for "zendrik://" links. Skipped (and logged) without a desktop
// session; failures are only logged.
void registerDeepLinkProtocol(const std::filesystem::path& config_option);

// Opens the address (the cloud's sign-in page) in the desktop's browser
// when a desktop session exists, and gives true. Without one, or when the
// desktop's opener fails, it logs the address for the user and gives
// false, and the console's page offers it as a link. An empty address does
// nothing.
bool openBrowser(std::string_view url);

}  // namespace korvane::app
