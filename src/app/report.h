// The report mail sent after each backup summary.
#pragma once

#include "app/config.h"

namespace vandrel::app {

// Mails the report of one backup. A failed delivery is logged and swallowed;
// a summary that lacks a member the report needs throws.
void send_report(const RepoConfig& repo, const Json& report, int return_code);

}  // namespace vandrel::app
