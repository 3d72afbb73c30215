// Start-up sequence and schedule.
#include "app/app.h"

namespace vandrel::app {

void load_settings() {}

int main(const std::vector<std::string>&) { return 0; }

}  // namespace vandrel::app
