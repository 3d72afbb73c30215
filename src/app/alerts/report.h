// The report mail that follows each backup: subject and body from the
// backup summary, and its delivery through the outbox, which logs a failed
// delivery instead of passing it on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "smtp/smtp_client.h"

namespace vandrel::app {

// "Backupreport " followed by REPO_NAME. Throws Error (config) for an entry
// without one.
std::string report_subject(const RepoConfig& repo);

// The eleven lines of the report. Throws Error (report), naming the member,
// when the summary lacks a member or total_duration is no number of seconds.
std::string report_body(const Json& report, int return_code);

// What the mails are delivered through (tests replace it); empty:
// smtp::send_mail.
using MailSender =
    std::function<void(const smtp::Options&, const smtp::Envelope&, std::string_view message)>;

// Mails the report of one backup to the recipient of the mail settings,
// through the program's outbox (mail_outbox.h): a report that cannot be
// delivered now is held and sent again later. Building the subject or the
// body may throw (Error); every failure after that is logged as one ERROR
// record "Konnte Mail nicht senden" on the app log, with the failure on the
// following line, and the call returns. With a `sender` the mail is tried
// once through it and not held. Safe to call from several threads at once.
void send_report(const RepoConfig& repo, const Json& report, int return_code,
                 const MailSender& sender = {});
// The same with `appendix` (whole lines) after the report's own lines, which
// stay as they are.
void send_report(const RepoConfig& repo, const Json& report, int return_code,
                 std::string_view appendix, const MailSender& sender = {});

// Mails one plain-text alert with `subject` and `body` the same way; alerts
// are the mails the outbox keeps longest. The other mails about backups go
// out this way.
void send_text_mail(const std::string& subject, const std::string& body,
                    const MailSender& sender = {});

}  // namespace vandrel::app
