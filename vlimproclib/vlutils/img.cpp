// The instantiations the engine uses, compiled once here so that a change of
// the template is checked against every one of them.
#include "vlutils/img.h"

template struct IMG<float, 1>;
template struct IMG<unsigned char, 1>;
template struct IMG<float, 3>;
template struct IMG<unsigned short, 1>;
template struct IMG<short, 1>;
template struct IMG<unsigned char, 3>;
template struct IMG<short, 3>;
