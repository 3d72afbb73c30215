// The outbox of the report and alert mails. A mail that cannot be delivered
// now, because the server cannot be reached, TLS or the login fails, or the
// server refuses it for the time being (a 4xx reply), waits in a folder
// beside the log and is sent again: the first retry within a minute, then
// with the pause doubling up to 30 minutes, and at once after a restart.
// Mails go out in the order they were made. A permanent refusal (a 5xx
// reply, a mail that cannot be built, missing mail settings) is logged and
// not retried. The folder holds at most 1,000 mails and 50 MB; when it is
// full, the oldest report mails go first and alerts are kept.
//
// Records: a failed delivery gives "Konnte Mail nicht senden" with the
// reason, once per mail, whether the mail is then held or given up; a held
// mail that is delivered later gives one INFO record; a mail given up for
// the bound gives one ERROR record.
//
// Threads: every call may come from any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/alerts/alert_mail.h"
#include "app/alerts/report.h"
#include "outbox/outbox.h"
#include "scheduler/clock.h"

namespace vandrel::app {

// Report mails are given up first when the outbox is full; alerts are kept.
enum class MailKind { report, alert };

struct MailOutboxOptions {
  std::shared_ptr<scheduler::Clock> clock;  // of the retries; empty: scheduler::system_clock()
  MailSender sender;                        // empty: smtp::send_mail
  outbox::Policy policy;
  std::function<WallTime()> wall_clock;  // when a mail was made; empty: the system's
};

// What the program's mails go out with: the configuration's mail settings
// (or the message of why there are none, which each failed mail logs) and
// its secrets, which no record of a failed delivery shows.
struct MailSetup {
  MailSetup();  // no MAIL, no secrets
  explicit MailSetup(const Configuration& configuration);
  Checked<MailSettings> mail;
  std::shared_ptr<const std::vector<std::string>> secrets;
};

// Every mail sent from now on (through the outbox or without it) goes out
// with `setup`. Start-up calls it once, with the loaded configuration.
void use_mail_setup(MailSetup setup);

// Whether a failed delivery is worth another attempt: a failure of the
// connection, TLS, the login or the dialogue, and a temporary refusal (4xx),
// are deferred; everything else failed for good. A failure at QUIT comes
// after the server accepted the mail: it is not sent again.
outbox::Attempt classify_delivery_failure(const std::exception_ptr& error);

// Delivers one mail with the mail settings of use_mail_setup(), through `sender`
// (empty: smtp::send_mail).
outbox::Attempt deliver_mail(const std::string& subject, const std::string& body,
                             const MailSender& sender = {});

// Opens the program's outbox in `folder`, takes up the mails it holds and
// starts retrying them. Problems with the folder are logged; mails are then
// held in memory only.
void open_mail_outbox(const std::filesystem::path& folder, MailOutboxOptions options = {});
// Stops the program's outbox; its mails stay in the folder. For tests.
void close_mail_outbox();

// Sends one mail through the program's outbox. With a `sender`, or while no
// outbox is open, it is tried once through it and not held; a failure is
// logged the same way.
void post_mail(MailKind kind, const std::string& subject, const std::string& body,
               const MailSender& sender = {});

// The same for a caller that must not wait for the mail server (the
// scheduler's own thread): the mail is put into the outbox and the call
// returns; its delivery, and the record of a failure, follow on the
// outbox's thread. While no outbox is open it is tried at once, as above.
void hand_over_mail(MailKind kind, const std::string& subject, const std::string& body);

}  // namespace vandrel::app
