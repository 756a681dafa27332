// The metadata library.
