// The content model library.
