// Mails as letters of the outbox: their content, their delivery with the
// current mail settings, and the records of what became of them.
#include "app/alerts/mail_outbox.h"

#include <mutex>

#include "app/config/secrets.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "smtp/mime.h"
#include "smtp/smtp_client.h"

namespace vandrel::app {
namespace {

using outbox::Attempt;
using outbox::Verdict;

// The mail as a letter holds what it says, not how it is sent: the mail
// settings, the password among them, are taken at each attempt.
outbox::Content letter_content(MailKind kind, const std::string& subject, const std::string& body,
                               WallTime made) {
  // The time is stored as finished text, so mail_named() can put it into a record without parsing
  // it.
  return outbox::Content{{"kind", kind == MailKind::report ? "report" : "alert"},
                         {"subject", subject},
                         {"body", body},
                         {"made", format_time(made)}};
}

// A missing key or a value that is not a string gives an empty text instead of an exception, so a
// letter read back from the folder cannot break a delivery or a log record here.
std::string text_of(const outbox::Letter& letter, const char* key) {
  auto it = letter.content.find(key);
  return it != letter.content.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "Backupreport docs" vom 2026-12-18 19:40:05 UTC
std::string mail_named(const outbox::Letter& letter) {
  return "\"" + text_of(letter, "subject") + "\" vom " + text_of(letter, "made");
}

// Used by the outbox's hook and by the direct path of send(), so both give the same record.
void log_failed_delivery(const std::string& reason) {
  log::app().error("Konnte Mail nicht senden\n" + reason);
}

// Counts in fractions of a minute, so a pause of 30 seconds reads "0.5" and not "0".
std::string minutes_of(scheduler::Duration d) {
  return minutes_text(std::chrono::duration<double, std::ratio<60>>(d).count());
}

// The callbacks are given by position, so their order must follow outbox::Hooks. `bound` is
// captured by value because the hooks outlive this call. Whole megabytes are printed: a bound of
// 1.5 MB would read "1 MB".
outbox::Hooks hooks(const outbox::Policy& policy) {
  const std::string bound = std::to_string(policy.max_letters) + " Mails, " +
                            std::to_string(policy.max_bytes / (1024 * 1024)) + " MB";
  return outbox::Hooks{
      [](const outbox::Letter&, const Attempt& attempt) { log_failed_delivery(attempt.reason); },
      [](const outbox::Letter& letter) {
        log::app().info("Zurückgehaltene Mail " + mail_named(letter) + " zugestellt.");
      },
      [bound](const outbox::Letter& letter) {
        log::app().error("Postausgang voll (höchstens " + bound + "): Mail " + mail_named(letter) +
                         " verworfen.");
      },
      [](const Attempt& attempt, scheduler::Duration pause) {
        log::app().debug("Zurückgehaltene Mails: erneuter Versuch fehlgeschlagen, nächster in " +
                         minutes_of(pause) + " min\n" + attempt.reason);
      },
      [](const std::string& problem) { log::app().error("Postausgang: " + problem); }};
}

// The state behind all calls of this file, guarded by `mutex`. An empty `box` means that no outbox
// is open; `wall_clock` is set together with it. The setup is replaced as a whole and never
// changed in place, so a reader may go on using its copy of the pointer after the lock is gone.
struct ProgramOutbox {
  std::mutex mutex;
  std::shared_ptr<outbox::Outbox> box;
  std::function<WallTime()> wall_clock;
  std::shared_ptr<const MailSetup> setup = std::make_shared<const MailSetup>();
};

ProgramOutbox& program_outbox() {
  // Created at the first use, which the language makes safe across threads, so mails can be sent
  // before any start-up call.
  static ProgramOutbox program;
  return program;
}

std::shared_ptr<const MailSetup> current_setup() {
  ProgramOutbox& program = program_outbox();
  std::lock_guard lock(program.mutex);
  return program.setup;
}

// Through the program's outbox when it is open and no sender is given;
// `wait`: until its attempt is over.
void send(MailKind kind, const std::string& subject, const std::string& body,
          const MailSender& sender, bool wait) {
  // Copied under the lock and used after it. deliver_mail() takes the same mutex through
  // current_setup(), so holding it during a delivery would deadlock; the copied pointer also keeps
  // the outbox alive if it is closed meanwhile.
  std::shared_ptr<outbox::Outbox> box;
  std::function<WallTime()> wall_clock;
  if (!sender) {
    ProgramOutbox& program = program_outbox();
    std::lock_guard lock(program.mutex);
    box = program.box;
    wall_clock = program.wall_clock;
  }
  // Reached with a sender of the caller's or without an open outbox: one attempt, and even a
  // deferred verdict is only logged, since nothing holds the mail.
  if (!box) {
    const Attempt attempt = deliver_mail(subject, body, sender);
    if (attempt.verdict != Verdict::delivered) log_failed_delivery(attempt.reason);
    return;
  }
  const auto priority =
      kind == MailKind::report ? outbox::Priority::ordinary : outbox::Priority::kept;
  // The clock is set here, because open_mail_outbox() fills in a default before it publishes the
  // box.
  auto content = letter_content(kind, subject, body, wall_clock());
  if (wait) {
    box->post(priority, std::move(content));
  } else {
    box->hand_over(priority, std::move(content));
  }
}

}  // namespace

// Holds until use_mail_setup() is called. The secrets are an empty list and not a null pointer,
// because classify_delivery_failure() dereferences them unchecked.
MailSetup::MailSetup()
    : mail(Checked<MailSettings>::failing("configuration: key \"MAIL\" is missing")),
      secrets(std::make_shared<const std::vector<std::string>>()) {}

MailSetup::MailSetup(const Configuration& configuration)
    : mail(configuration.mail), secrets(configuration.secrets) {}

void use_mail_setup(MailSetup setup) {
  ProgramOutbox& program = program_outbox();
  std::lock_guard lock(program.mutex);
  // Only the pointer is swapped; a delivery under way finishes with the settings it started with.
  program.setup = std::make_shared<const MailSetup>(std::move(setup));
}

Attempt classify_delivery_failure(const std::exception_ptr& error) {
  // Starts as failed for good, and only the cases below raise it to deferred. The reason is
  // described with the current secrets at hand, so that they stay out of the records.
  Attempt attempt{Verdict::failed, describe_failure(error, *current_setup()->secrets)};
  try {
    // Rethrown only to learn its type; the handlers below keep it from leaving.
    std::rethrow_exception(error);
  } catch (const smtp::SmtpError& e) {
    if (e.step() == "QUIT") return attempt;
    switch (e.kind()) {
      case smtp::ErrorKind::connect:
      case smtp::ErrorKind::tls:
      case smtp::ErrorKind::timeout:
      case smtp::ErrorKind::connection:
      case smtp::ErrorKind::protocol:
      case smtp::ErrorKind::auth:
        attempt.verdict = Verdict::deferred;
        break;
      case smtp::ErrorKind::rejected:
        // A reply of 450 is deferred, while 550 keeps the verdict of failure.
        if (e.reply_code() >= 400 && e.reply_code() < 500) attempt.verdict = Verdict::deferred;
        break;
      case smtp::ErrorKind::invalid:
        break;
    }
  } catch (...) {
    // Missing mail settings, a message that cannot be built: no retry
    // mends them.
  }
  return attempt;
}

Attempt deliver_mail(const std::string& subject, const std::string& body,
                     const MailSender& sender) {
  // One snapshot serves the whole delivery, so server, login and addresses come from the same
  // configuration.
  const auto setup = current_setup();
  // Reading the settings, building the message and sending it all lie inside the try, so a failure
  // at any of these steps comes back as an Attempt with a reason.
  try {
    const MailSettings& settings = setup->mail.get();
    smtp::TextMessage text;
    text.subtype = "plain";
    text.subject = subject;
    text.from = settings.sender;
    text.body = body;
    const std::string message = smtp::build_text_message(text);

    smtp::Options options;
    options.host = settings.smtp_server;
    options.port = settings.port;
    options.username = settings.username;
    options.password = settings.password;
    const smtp::Envelope envelope{settings.sender, settings.destination};
    if (sender) {
      sender(options, envelope, message);
    } else {
      smtp::send_mail(options, envelope, message);
    }
    return {Verdict::delivered, ""};
  } catch (...) {
    return classify_delivery_failure(std::current_exception());
  }
}

void open_mail_outbox(const std::filesystem::path& folder, MailOutboxOptions options) {
  if (!options.clock) options.clock = scheduler::system_clock();
  if (!options.wall_clock) options.wall_clock = [] { return std::chrono::system_clock::now(); };
  // The callback keeps its own copy of the sender and reads the mail settings anew at each
  // attempt, so a held mail goes out with the settings valid at that time.
  auto box = std::make_shared<outbox::Outbox>(
      folder,
      [sender = options.sender](const outbox::Letter& letter) {
        return deliver_mail(text_of(letter, "subject"), text_of(letter, "body"), sender);
      },
      options.clock, options.policy, hooks(options.policy));
  // The order matters: open() takes up the folder, the count is read before start() lets
  // deliveries change it, and the box is published last. Until then, other threads' mails take the
  // direct path.
  box->open();
  if (auto held = box->held().size(); held > 0)
    log::app().debug("Postausgang " + utf8_text(folder) + " hält " + std::to_string(held) +
                     " Mails; sie werden erneut gesendet.");
  box->start();
  ProgramOutbox& program = program_outbox();
  std::lock_guard lock(program.mutex);
  program.box = std::move(box);
  program.wall_clock = std::move(options.wall_clock);
}

void close_mail_outbox() {
  std::shared_ptr<outbox::Outbox> box;
  ProgramOutbox& program = program_outbox();
  {
    std::lock_guard lock(program.mutex);
    // Taken out under the lock but released after it, since a delivery still running needs the
    // same mutex for its settings.
    box = std::move(program.box);
  }
  // Stopped here, or by the last post still going on.
  box.reset();
}

void post_mail(MailKind kind, const std::string& subject, const std::string& body,
               const MailSender& sender) {
  send(kind, subject, body, sender, true);
}

void hand_over_mail(MailKind kind, const std::string& subject, const std::string& body) {
  // No sender is passed, so an open outbox is used and the call does not wait. Without one, the
  // delivery runs on the caller's thread.
  send(kind, subject, body, {}, false);
}

}  // namespace vandrel::app
