// Placeholder object for a component that has no sources yet.
