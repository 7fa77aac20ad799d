// Keeps a folder that has no code yet linkable as a static library.
