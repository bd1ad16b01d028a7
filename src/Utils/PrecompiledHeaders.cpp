// The object that carries the engine's precompiled headers.
