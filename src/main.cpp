// Zelto: a language-model gateway for one PC. The process takes no arguments; its
// configuration is the environment (see app/startup.h).
#include "app/startup.h"

int main() { return zelto::app::Main(); }
