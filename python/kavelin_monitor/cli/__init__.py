"""The commands kavelin-train and kavelin-score: each parses its options into
a frozen settings object, makes one library call and prints what it gave."""
