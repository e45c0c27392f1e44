// Settings of the pages that packaging may replace.
window.LAUNCHER_CONFIG = {
  // The cloud's web site, offered when this machine has no services yet.
  cloudUrl: "https://corvelle.cloud/",
};
