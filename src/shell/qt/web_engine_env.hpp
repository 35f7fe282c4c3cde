#pragma once

// Prepares the web engine's environment before any thread exists (it is read only when the
// first window starts the engine): as root the engine needs its sandbox switched off, and a
// release build never honours a remote-debugging request, whichever way it is asked for.
void prepare_web_engine_environment();
