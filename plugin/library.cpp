// A shipped plug-in library is the camera core, linked whole, plus one port
// backend; this translation unit only gives the shared library a source of its own.
