// Placeholder until the embedding tool is written.
