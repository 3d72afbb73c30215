// The Windows package's plain-data steps: the configuration template that an
// install writes, made from the sample configuration with Windows paths.
#include "app/install/windows_setup.h"

#include <gtest/gtest.h>

namespace vandrel::app {
namespace {

TEST(WindowsSetup, TheTemplateIsTheSampleWithWindowsPaths) {
  EXPECT_EQ(config_template(), R"({
  "LOG_LEVEL": "INFO",
  "REPOSITORIES": [
    {
      "REPO_NAME": "documents",
      "REPO_BACKEND": "LOCAL",
      "REPO_URL": "D:\\Backup\\documents",
      "FILES_TO_BACKUP": "C:\\Users",
      "EXCLUDE_FILES": "*.tmp",
      "RESTIC_PASSWORD": "CHANGE ME",
      "RESTIC_PACK_SIZE": "16",
      "BACKUP_INTERVAL": 60
    }
  ],
  "MAIL": {
    "SMTPServer": "mail.example.org",
    "SMTP_PORT": 465,
    "sender": "backup@example.org",
    "destination": "admin@example.org",
    "USERNAME": "backup@example.org",
    "PASSWORD": "CHANGE ME"
  }
}
)");
}

}  // namespace
}  // namespace vandrel::app
