// Answers, for each line "hex(pattern) hex(text)" on standard input, whether Go's regexp
// finds a match of the pattern anywhere in the text: "1", "0", or "bad" when Go refuses the
// pattern. Hex keeps NUL, newlines and invalid UTF-8 intact on the way.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"regexp"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	cache := map[string]*regexp.Regexp{}
	for in.Scan() {
		f := strings.Fields(in.Text())
		if len(f) == 1 {
			f = append(f, "")
		}
		if len(f) != 2 {
			fmt.Fprintln(os.Stderr, "bad line:", in.Text())
			os.Exit(2)
		}
		p, err1 := hex.DecodeString(f[0])
		t, err2 := hex.DecodeString(f[1])
		if err1 != nil || err2 != nil {
			fmt.Fprintln(os.Stderr, "bad hex:", in.Text())
			os.Exit(2)
		}
		re, seen := cache[string(p)]
		if !seen {
			re, _ = regexp.Compile(string(p))
			cache[string(p)] = re
		}
		switch {
		case re == nil:
			fmt.Fprintln(out, "bad")
		case re.MatchString(string(t)):
			fmt.Fprintln(out, "1")
		default:
			fmt.Fprintln(out, "0")
		}
	}
	if err := in.Err(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
}
