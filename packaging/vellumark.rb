# Homebrew formula: `brew install --formula packaging/vellumark.rb`. A release
# sets url and sha256 (`shasum -a 256` of the tarball) for its tag.
class Vellumark < Formula
  desc "Find and reopen past Claude Code sessions in the browser"
  homepage "https://github.com/vellumark/vellumark"
  url "https://github.com/vellumark/vellumark/archive/refs/tags/v0.1.0.tar.gz"
  sha256 "set-by-the-release-to-the-tarball-sha256"

  depends_on "boost" => :build # headers only
  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "pkgconf" => :build
  depends_on "pcre2"
  depends_on "simdjson"
  depends_on "sqlite"

  def install
    # bin/vellumark and share/vellumark/static/: the program finds its page
    # from its own resolved path, so the link in HOMEBREW_PREFIX/bin works.
    # The install also puts the man page and the bash, zsh and fish
    # completions where Homebrew links them from (share/man/man1,
    # share/bash-completion, share/zsh/site-functions, share/fish).
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
           "-DBUILD_TESTING=OFF", "-DVELLUMARK_APP_BUNDLE=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    assert_predicate man1/"vellumark.1", :exist?
    assert_predicate zsh_completion/"_vellumark", :exist?
    assert_predicate share/"bash-completion/completions/vellumark", :exist?
    assert_predicate fish_completion/"vellumark.fish", :exist?
    assert_match "vellumark pick", shell_output("#{bin}/vellumark pick --help")

    require "socket"
    port_taken = begin
      TCPSocket.new("127.0.0.1", 4747).close
      true
    rescue Errno::ECONNREFUSED
      false
    end
    refute port_taken, "127.0.0.1:4747 is in use: quit the running Vellumark first"

    ENV["HOME"] = testpath
    server = spawn bin/"vellumark", "--serve", out: File::NULL
    begin
      status = ""
      40.times do
        status = Utils.popen_read("curl", "-s", "http://127.0.0.1:4747/api/status")
        break if status.include?("indexing")

        sleep 0.25
      end
      assert_match(/"indexing"/, status)
      assert_match(/"ok"/, shell_output("curl -s -X POST http://127.0.0.1:4747/api/quit"))
      Process.wait(server)
      assert_predicate $CHILD_STATUS, :success?
    ensure
      begin
        Process.kill("KILL", server)
        Process.wait(server)
      rescue Errno::ESRCH, Errno::ECHILD
        nil # it has quit and been reaped
      end
    end
  end
end
