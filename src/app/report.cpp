/*
 * Gives send_report an empty body: it ignores its arguments and returns.
 */
#include "app/report.h"

namespace vandrel::app {

void send_report(const RepoConfig&, const Json&, int) {}

}  // namespace vandrel::app
