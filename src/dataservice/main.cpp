// The data service. Everything it does is in the library, so tests can
// drive the same entry.
#include "dataservice/entry/entry.h"

int main() { tef::dataservice::Main(); }
