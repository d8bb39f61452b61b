// Markdown and code as the page shows them, from the libraries inlined
// in the page: markdown-it renders, highlight.js colours code, and
// DOMPurify cleans what markdown-it gives. No raw HTML from a transcript
// reaches the page: markdown-it runs with HTML off (it escapes every tag),
// refuses javascript:, vbscript: and data: links and shows images as links (the
// page fetches nothing from elsewhere); DOMPurify is the second wall, and
// every link opens in a new tab with no access to this page.

const MAX_HIGHLIGHT_CHARS = 100_000;

let markdown = null;

// The libraries' scripts are in the page as text, so that parsing and
// running them (tens of milliseconds) never holds up the list; they run the
// first time Markdown or code is shown, or when the page is first idle.
function loadLibraries() {
  if (markdown) return;
  for (const source of document.querySelectorAll("script.library")) {
    const script = document.createElement("script");
    script.textContent = source.textContent;
    document.head.append(script);
  }
  markdown = window.markdownit({
    html: false,
    linkify: true,
    highlight: (code, lang) => highlightHtml(code, lang) || "",
  });
  // An image in a reply would be fetched from wherever it points: it stays a link.
  markdown.disable("image");
  window.DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
}

// `code` coloured as `language` (a name or alias highlight.js knows), or
// null when it knows no such language or the text is too long to colour fast.
function highlightHtml(code, language) {
  loadLibraries();
  if (!language || code.length > MAX_HIGHLIGHT_CHARS || !window.hljs.getLanguage(language)) return null;
  try {
    return window.hljs.highlight(code, { language, ignoreIllegals: true }).value;
  } catch {
    return null;
  }
}

// A file's text coloured by the language its extension names, else escaped.
function highlightFileHtml(path, text) {
  const ext = /\.([A-Za-z0-9+]+)$/.exec(baseName(path));
  return highlightHtml(text, ext ? ext[1].toLowerCase() : "") ?? escapeHtml(text);
}

function markdownHtml(text) {
  loadLibraries();
  return window.DOMPurify.sanitize(markdown.render(String(text ?? "")), {
    ADD_ATTR: ["target"], FORBID_TAGS: ["img", "style", "form", "input", "button"],
  });
}
