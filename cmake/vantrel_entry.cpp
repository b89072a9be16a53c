// The shared library's own translation unit. It does nothing on load or unload:
// all work begins with an engine's Instance().
