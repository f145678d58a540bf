// The plug-in's description: property list, scripting terminology, dialog
// texts, About text and logo, as static data the host can query through
// vlPluginResources().
#pragma once

#include "vlhost_api.h"

namespace vlpi {

const VlPluginResources& pluginResources();

}  // namespace vlpi
