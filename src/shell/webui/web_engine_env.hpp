#pragma once

// The web engine reads its switches from the environment when the first window starts it.

// Before the application object and before any thread exists: as root the engine needs its
// sandbox switched off, and a release build never honours a remote-debugging request,
// whichever way it is asked for.
void prepare_web_engine_environment();

// Once the application object knows the desktop's palette: a dark desktop gives the pages the
// dark scheme too. Only replaces a variable that prepare_web_engine_environment() made sure
// exists, so no other thread ever reads a moved environment.
void pass_color_scheme_to_web_engine();
