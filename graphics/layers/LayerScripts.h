// The instance layer scripts run with (self and other), and the collector
// roots of layer script and effect values. Main thread only.
#pragma once

class CInstance;

// Null until a layer of some room gets a begin or end script; dropped at
// room end (the collector reclaims it) and made again on the next use.
extern CInstance* g_LayerScriptSelf;
// Makes g_LayerScriptSelf when it is missing.
void Layer_EnsureScriptSelf();
// Room end: forgets the instance.
void Layer_DropScriptSelf();
// Registers the root provider of layer scripts, effects and the script
// instance (once per start-up).
void Layer_InstallScriptRoots();
