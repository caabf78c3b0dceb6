# Input filter of the API reference: the public headers keep plain C comments
# (the style of the libubox headers they sit beside), and this turns the ones
# that document something into Doxygen comments as Doxygen reads them:
# - the file's opening comment describes the file (\file);
# - a comment directly above a declaration, definition, typedef or #define
#   documents it;
# - a comment after code on the same line documents that member or macro.
# Comments above blank lines, other comments or preprocessor structure (the
# section rulers) and everything inside function bodies stay plain. Line
# numbers are kept, so Doxygen's messages point at the real lines.

function flush_comment(next_line,    first, tail) {
	if (ncomment == 0)
		return
	if (!seen_code) {
		# The opening comment: the file's description.
		sub(/\*\/[ \t]*$/, "\\file */", comment[ncomment])
		sub(/^\/\*/, "/**", comment[1])
	} else if (documents(next_line)) {
		sub(/^[ \t]*\/\*/, "&*", comment[1])
	}
	for (i = 1; i <= ncomment; i++)
		print comment[i]
	ncomment = 0
}

# True when the line after a comment is something the comment documents.
function documents(line) {
	if (line ~ /^[ \t]*$/ || line ~ /^[ \t]*\/\*/ || line ~ /^[ \t]*[{}]/)
		return 0
	if (line ~ /^[ \t]*#[ \t]*define[ \t]/)
		return 1
	if (line ~ /^[ \t]*#/ || line ~ /^[ \t]*extern[ \t]+"C"/)
		return 0
	return 1
}

# A trailing comment on a code line documents what the line declares.
function trailing(line) {
	if (depth > 0 || line ~ /^[ \t]*\/\*/ || line ~ /\/\*\*/)
		return line
	if (line ~ /^[ \t]*#/ && line !~ /^[ \t]*#[ \t]*define[ \t]/)
		return line
	if (line ~ /[^ \t][ \t]*\/\*/)
		sub(/[ \t]*\/\*/, " /**<", line)
	return line
}

{
	line = $0
	if (incomment) {
		comment[++ncomment] = line
		if (line ~ /\*\//)
			incomment = 0
		next
	}
	if (ncomment > 0)
		flush_comment(line)
	if (depth == 0 && line ~ /^[ \t]*\/\*/ && line !~ /^[ \t]*\/\*\*/) {
		comment[++ncomment] = line
		incomment = line !~ /\*\//
		next
	}
	# Function bodies of inline functions open with a brace on a line of its
	# own and close with one at the start of a line.
	if (line ~ /^\{/)
		depth = 1
	else if (depth > 0 && line ~ /^\}/)
		depth = 0
	if (line !~ /^[ \t]*$/ && line !~ /^[ \t]*#[ \t]*(ifndef|define)[ \t]+[A-Z_]*_H[ \t]*$/)
		seen_code = 1
	print trailing(line)
}

END {
	if (ncomment > 0)
		flush_comment("")
}
