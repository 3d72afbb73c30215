// The typed configuration for tests: built from JSON as the agent builds it
// from its file, and the mail settings of one put in force for the mails a
// test sends.
#pragma once

#include "app/alerts/mail_outbox.h"
#include "app/config/config.h"

namespace vandrel::test {

// The configuration that a file with `top` as its content gives.
inline app::Configuration configuration(const app::Json& top) {
  return app::Configuration(top, "../config.json");
}

// Mails sent from now on go out with the MAIL settings and the secrets of
// `top`; without an argument, with none (as from a file without MAIL).
inline void use_mail_of(const app::Json& top = app::Json::object()) {
  app::use_mail_setup(app::MailSetup(configuration(top)));
}

}  // namespace vandrel::test
