// Renders CQL bound values with Go's standard library, as the decoder's oracle: each input
// line is "<type hex> <value hex>", each output line the text for it.
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"math"
	"math/big"
	"net"
	"os"
	"strconv"
	"strings"
	"time"
)

func twos(b []byte) *big.Int {
	v := new(big.Int).SetBytes(b)
	if len(b) > 0 && b[0]&0x80 != 0 {
		v.Sub(v, new(big.Int).Lsh(big.NewInt(1), uint(8*len(b))))
	}
	return v
}

func render(t string, b []byte) string {
	switch t {
	case "07":
		return strconv.FormatFloat(math.Float64frombits(binary.BigEndian.Uint64(b)), 'g', -1, 64)
	case "08":
		return strconv.FormatFloat(float64(math.Float32frombits(binary.BigEndian.Uint32(b))), 'g', -1, 32)
	case "0b":
		ms := int64(binary.BigEndian.Uint64(b))
		return "'" + time.UnixMilli(ms).UTC().Format(time.RFC3339Nano) + "'"
	case "11":
		days := int64(binary.BigEndian.Uint32(b)) - (1 << 31)
		return "'" + time.Unix(days*86400, 0).UTC().Format("2006-01-02") + "'"
	case "10":
		return "'" + net.IP(b).String() + "'"
	case "0e":
		if len(b) == 0 {
			return "0"
		}
		return twos(b).String()
	case "09":
		return twos(b).String()
	}
	return "?"
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f := strings.Fields(in.Text())
		var b []byte
		if len(f) > 1 {
			b, _ = hex.DecodeString(f[1])
		}
		fmt.Fprintln(out, render(f[0], b))
	}
}
