"""Results in words, HTML and pictures, from one source: :mod:`.words`
writes every sentence, :mod:`.html` and the commands arrange them, and
:mod:`.pictures` draws."""
