# An interactive R in a terminal (tmux), typed into as a user types: lines,
# and Ctrl-C, which the terminal sends to every process of its foreground
# group (R and the nodes of a local cluster that R started).

has_tmux <- function() nzchar(Sys.which("tmux"))

# A new terminal running R with this session's library paths, in a folder
# of its own (where the typed lines leave their files).
terminal_r <- function() {
  dir <- tempfile("terminal")
  dir.create(dir)
  name <- basename(dir)
  command <- sprintf("cd %s && env R_LIBS=%s %s --no-save --no-restore --quiet",
                     shQuote(dir),
                     shQuote(paste(.libPaths(), collapse = .Platform$path.sep)),
                     shQuote(file.path(R.home("bin"), "R")))
  status <- system2("tmux", c("new-session", "-d", "-s", name, "-x", "160",
                              "-y", "50", shQuote(command)))
  if (status != 0L) stop("tmux could not start a session")
  list(name = name, dir = dir)
}

close_terminal <- function(terminal) {
  system2("tmux", c("kill-session", "-t", terminal$name),
          stdout = FALSE, stderr = FALSE)
  unlink(terminal$dir, recursive = TRUE)
}

type_line <- function(terminal, line) {
  system2("tmux", c("send-keys", "-t", terminal$name, "-l", shQuote(line)))
  system2("tmux", c("send-keys", "-t", terminal$name, "Enter"))
}

type_ctrl_c <- function(terminal) {
  system2("tmux", c("send-keys", "-t", terminal$name, "C-c"))
}

# What the terminal shows, for a failure's message.
terminal_screen <- function(terminal) {
  paste(system2("tmux", c("capture-pane", "-p", "-t", terminal$name),
                stdout = TRUE), collapse = "\n")
}

# Waits (at most `seconds`) for the value that mark(name, value) typed in
# the terminal leaves (setup_lines() defines mark()); NULL if none came.
terminal_value <- function(terminal, name, seconds = 60) {
  path <- file.path(terminal$dir, name)
  deadline <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
  if (file.exists(path)) readRDS(path)
}

# Lines that give the terminal's R mark(): a value saved whole under a name
# (written aside, then renamed, so that it is never read half written).
mark_lines <- function() {
  c("mark <- function(name, value = Sys.time()) {",
    "  saveRDS(value, paste0(name, '.part')); file.rename(paste0(name, '.part'), name) }")
}

# The time at the prompt after a line that Ctrl-C ended: typed at once, the
# line runs when R is back at its prompt.
prompt_time <- function(terminal, name) {
  type_line(terminal, sprintf("mark(%s)", deparse(name)))
  terminal_value(terminal, name)
}
