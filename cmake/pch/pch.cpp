// Compiled only to produce the precompiled header its target carries.
