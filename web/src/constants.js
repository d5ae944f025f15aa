// Times to live offered by both selects, in seconds; shown in minutes.
export const TTL_CHOICES_SECONDS = Object.freeze([180, 300, 900, 1800, 3600]);

export const DEFAULT_TEXT_TTL_SECONDS = 900;
export const DEFAULT_FILE_TTL_SECONDS = 180;

export const TEXT_MAX_LENGTH = 1_000_000;
export const DEVICE_NAME_MAX_LENGTH = 64;

// Period of the pairing poll and of forwarding shared content.
export const POLL_INTERVAL_MS = 2_000;
