/*
 * Counts live scopes in one shared counter; busy means the count is above zero.
 */
#include "enginebusy.h"

namespace {
int& depth() {
  static int n = 0;
  return n;
}
}  // namespace

VlEngineBusyScope::VlEngineBusyScope() { ++depth(); }

VlEngineBusyScope::~VlEngineBusyScope() { --depth(); }

bool vlEngineBusy() { return depth() > 0; }
