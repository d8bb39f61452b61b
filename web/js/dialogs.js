// The two dialogs: Quit asks first (Cancel has the focus, so a stray Enter
// keeps the server), and "?" lists the keys.

function bindQuit() {
  const dialog = document.getElementById("quit-dialog");
  document.getElementById("quit").addEventListener("click", () => dialog.showModal());
  dialog.addEventListener("close", () => {
    if (dialog.returnValue === "quit") quitServer();
    dialog.returnValue = "";
  });
}

function showHelp() {
  const dialog = document.getElementById("help");
  if (!dialog.open) dialog.showModal();
}

function bindHelp() {
  document.getElementById("help-open").addEventListener("click", showHelp);
}
