// The diode is header-only; this unit anchors the library.
