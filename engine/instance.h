// instance.h -- the engine's two builds.
//
// The engine is compiled twice from the same sources. The main thread's
// build (the console's walk, the committer, every run with one thread) keeps
// each module's state in plain globals, in inline namespace `sequential`, so
// that the rest of the program and the tests name it without qualification.
// The workers' build, compiled with DEZIP_AHEAD_ENGINE into namespace
// `ahead` (engine/ahead_engine.h declares what the workers call), makes
// every field the thread's own. Thread-local fields are not free in the
// decoders' loops: their addresses take a register the loops need, or a
// segment base in the decode chain, which cost the one-thread run up to 5 %.
#pragma once

#ifdef DEZIP_AHEAD_ENGINE
#define ENGINE_THREAD thread_local
#define ENGINE_BEGIN namespace ahead {
#else
#define ENGINE_THREAD
#define ENGINE_BEGIN inline namespace sequential {
#endif
#define ENGINE_END }
